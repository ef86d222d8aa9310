// Shared files are opened only while their lock file "<name>.lck" is ours.
#pragma once

#include <cstdio>

FILE* fopen_locked(const char* name, const char* mode);
int fclose_locked(FILE* stream);
