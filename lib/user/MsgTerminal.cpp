#include "lib/user/MsgTerminal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/MsgList.h"
#include "lib/misc/StrUtil.h"
#include "lib/productState/ProductState.h"
#include "lib/string/Str.h"
#include "lib/user/Msg.h"

namespace {

constexpr size_t ANSWER_LINE_SIZE = 1024;
constexpr size_t PROGRESS_TEXT_SIZE = 80;  // 79 bytes and the NUL
constexpr int PROGRESS_SHOWN_TEXT = 64;
constexpr int PROGRESS_COLUMNS = 79;

const char* const TYPE_NAMES[] = {
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.warning)Warning",
   "@&!*@*@(msg.msg.error)Error",
   "@&!*@*@(msg.msg.configEditor)Configuration editor",
   "@&!*@*@(msg.msg.homePageInfo)Home page information",
};
constexpr int TYPE_NAME_COUNT = sizeof TYPE_NAMES / sizeof TYPE_NAMES[0];

const char* const QUESTION_TITLE = "@&!*@*@(msg.msg.question)Question";
const char* const HINT_TITLE = "@&!*@*@(msg.msg.hint)Hint";
const char* const CHOOSE_NUMBER = "@&!*@*@(msg.msg.chooseNumber)Select a number from 0-%d: ";
const char* const BUTTON_OK = "@&!*@*@(button.ok)OK";
const char* const BUTTON_CANCEL = "@&!*@*@(button.cancel)Cancel";

char progressText[PROGRESS_TEXT_SIZE];

// A text that is a message format is translated; any other is shown as it is.
char* ShownText(const char* text)
{
   if (Msg_HasMessageId(text)) {
      return Msg_GetText(text);
   }
   return strdup(text);
}

void PrintTitle(FILE* stream, const char* leadingBreaks, const char* titleFormat,
                const char* message)
{
   char* title = Msg_GetText(titleFormat);
   fprintf(stream, "%s%s %s:\n%s\n", leadingBreaks, ProductState_GetName(), title, message);
   free(title);
}

void PrintButtons(const char* const* buttons, int buttonCount)
{
   for (int i = 0; i < buttonCount; ++i) {
      char* label = ShownText(buttons[i]);
      fprintf(stdout, "%d) %s\n", i, label);
      free(label);
   }
}

// A number followed only by blanks, tabs or carriage returns up to the line end.
bool ParseAnswer(const char* line, uint32_t* number)
{
   const char* cursor = line;
   if (!StrUtil_TakeUint32(number, &cursor)) {
      return false;
   }
   cursor += strspn(cursor, " \t\r");
   return *cursor == '\0' || *cursor == '\n';
}

// Prompts until an answer below the count arrives; -1 when the input ends.
int AskNumber(int buttonCount, bool strict)
{
   char* prompt = Msg_GetText(CHOOSE_NUMBER);
   int chosen = -1;
   for (;;) {
      char line[ANSWER_LINE_SIZE];
      char promptText[ANSWER_LINE_SIZE];
      Str_Snprintf(promptText, sizeof promptText, prompt, buttonCount - 1);
      fputs(promptText, stdout);
      fflush(stdout);
      if (fgets(line, sizeof line, stdin) == nullptr) {
         break;
      }
      uint32_t number = 0;
      bool parsed = strict ? ParseAnswer(line, &number) : sscanf(line, "%u", &number) == 1;
      if (parsed && number < static_cast<uint32_t>(buttonCount)) {
         chosen = static_cast<int>(number);
         break;
      }
   }
   free(prompt);
   return chosen;
}

} // namespace

void MsgTerminal_Post(int type, const char* message)
{
   const char* typeName = type >= 0 && type < TYPE_NAME_COUNT ? TYPE_NAMES[type] : TYPE_NAMES[0];
   PrintTitle(stderr, "\n", typeName, message);
}

int MsgTerminal_Question(const char* message, const char* const* buttons, int buttonCount)
{
   PrintTitle(stdout, "\n\n", QUESTION_TITLE, message);
   PrintButtons(buttons, buttonCount);
   fputs("\n", stdout);
   return AskNumber(buttonCount, true);
}

int MsgTerminal_Hint(int kind, const char* message)
{
   PrintTitle(stdout, "\n\n", HINT_TITLE, message);
   const char* const buttons[] = {BUTTON_OK, BUTTON_CANCEL};
   int buttonCount = kind == MSG_HINT_OK_CANCEL ? 2 : 1;
   PrintButtons(buttons, buttonCount);
   fputs("\n", stdout);
   int chosen = AskNumber(buttonCount, false);
   // Without an answer, the most cautious button.
   return chosen < 0 ? buttonCount - 1 : chosen;
}

bool MsgTerminal_Progress(const char* text, int percent)
{
   if (percent < 0) {
      Str_Snprintf(progressText, sizeof progressText, "%s", text);
   }
   char line[PROGRESS_COLUMNS + 1];
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", PROGRESS_SHOWN_TEXT, progressText, percent);
   fprintf(stdout, "\r%-*s", PROGRESS_COLUMNS, line);
   if (percent > 100) {
      fputs("\n", stdout);
   }
   fflush(stdout);
   return false;
}
