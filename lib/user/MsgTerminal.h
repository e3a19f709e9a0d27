#pragma once

// The message handlers' shapes, and the terminal handlers that the handler table holds until a
// program replaces them. Titles begin with the product name; texts are translated through the
// handlers' dictionary.

// Entry 0: shows a message of a type (0 and 1 information, 2 warning, 3 error, 4 configuration
// editor, 5 home page information).
using MsgPostFunction = void (*)(int type, const char* message);
// Entry 1: the number of the chosen button, -1 when the input ends.
using MsgQuestionFunction = int (*)(const char* message, const char* const* buttons,
                                    int buttonCount);
// Entry 2: a negative percentage sets the text; true asks to cancel.
using MsgProgressFunction = bool (*)(const char* text, int percent);
// Entry 3: kind 0 offers OK, kind 1 OK and Cancel; the chosen button's code (0 OK, 1 Cancel).
using MsgHintFunction = int (*)(int kind, const char* message);

constexpr int MSG_HINT_OK = 0;
constexpr int MSG_HINT_OK_CANCEL = 1;

void MsgTerminal_Post(int type, const char* message);
int MsgTerminal_Question(const char* message, const char* const* buttons, int buttonCount);
bool MsgTerminal_Progress(const char* text, int percent);
int MsgTerminal_Hint(int kind, const char* message);
