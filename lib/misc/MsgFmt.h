#pragma once

#include <cstdint>

// A message argument captured out of an argument list, so that the message can be formatted
// later, on another thread (formatted again by Format_VprintfArgs, lib/string/Format.h).
// An array of them is indexed by position - 1.

enum MsgFmtArgKind : int32_t {
   MSGFMT_ARG_INVALID = 0,   // no conversion names the position
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR = 4,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,   // narrow string
   MSGFMT_ARG_STRING32 = 8,  // wide string, 32-bit units
   MSGFMT_ARG_ERRNO = 9,     // narrow string that is one of the library's error texts
};

struct MsgFmt_Arg {
   int32_t type;  // MsgFmtArgKind
   union {
      int32_t signed32;
      int64_t signed64;
      void* pointer;
      double float64;
      char* string8;
      wchar_t* string32;
   } v;
   int errorNumber;  // MSGFMT_ARG_ERRNO: the error the text stands for
   int precision;    // used only while capturing
};
