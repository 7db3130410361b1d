// The operating-system layer. Nothing outside src/platform touches the
// system: console, the archive input stream, output files, the heap, the
// break key, the environment and process exit all go through here.
//
// Each service has a header of its own, with a POSIX and a Windows
// implementation side by side (NAME_posix.cpp, NAME_win32.cpp); the parts
// that need no system call (the heap, the test fake) are shared. Tests use
// the same layer with its fake parts switched on (see fake.h): captured
// console output, scripted keys and lines, and allocation or write failures
// injected at a chosen call.
#pragma once

#include "platform/archive_input.h"
#include "platform/console.h"
#include "platform/entropy.h"
#include "platform/fake.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "platform/time_zone.h"
