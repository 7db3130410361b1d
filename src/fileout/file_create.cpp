// STUB
#include "fileout/file_create.h"
FileCreateState file_create;
int make_one_directory(std::string &) { return 0; }
int make_parent_directories(const std::string &) { return 0; }
int open_output_file(const std::string &, std::string &) { return 1; }
