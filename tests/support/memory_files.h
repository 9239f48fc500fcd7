// The database codec pointed at memory instead of a file, for tests that write and read
// values, tasks and records as text.
#pragma once

#include <cstdio>
#include <limits>
#include <string>

// While it lives, the codec writes into memory.
struct Memory_Output {
    char *text = nullptr;
    size_t size = 0;
    FILE *file;
    Memory_Output();
    ~Memory_Output();
    Memory_Output(const Memory_Output &) = delete;
    Memory_Output &operator=(const Memory_Output &) = delete;
    std::string contents();
};

// While it lives, the codec reads the text.
struct Memory_Input {
    std::string text;
    FILE *file;
    explicit Memory_Input(std::string t);
    ~Memory_Input();
    Memory_Input(const Memory_Input &) = delete;
    Memory_Input &operator=(const Memory_Input &) = delete;
    // What is left unread.
    std::string rest();
};

// An unbuffered stream that keeps what it is given and refuses with ENOSPC every write past
// `room` bytes, as a full disk does (and stays full). The codec is pointed at it by the test;
// when it goes, the codec writes nowhere.
struct Refusing_Output {
    std::string text;
    size_t room;
    FILE *file;
    explicit Refusing_Output(size_t room = std::numeric_limits<size_t>::max());
    ~Refusing_Output();
    Refusing_Output(const Refusing_Output &) = delete;
    Refusing_Output &operator=(const Refusing_Output &) = delete;
};
