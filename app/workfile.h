// Work file: assignments, their removal, and exponent validation.
#pragma once

#include <cstdint>
#include <cstdio>

int is_prime(uint32_t a);
int check_assignment(int32_t p, int32_t n);
int get_next_assignment(const char* work_file, int32_t* exponent, char* aid);
int clear_assignment(const char* work_file, int32_t p);
