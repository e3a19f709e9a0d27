#pragma once

#include <cstddef>

// One line of a dictionary file: optional blanks, a name, optional blanks, '=', optional blanks,
// a quoted or bare value, optional blanks, then the end or a '#' comment. Inside the value '|'
// and two hexadecimal digits stand for that byte.

enum DictionaryLineResult {
   DICT_LINE_EMPTY = 0,  // blank or comment
   DICT_LINE_ENTRY = 1,
   DICT_LINE_SYNTAX_ERROR = 2,
};

// On DICT_LINE_ENTRY the name and the unescaped value are new heap strings (release with free).
DictionaryLineResult DictionaryParseLine(const char* line, char** nameOut, char** valueOut);
