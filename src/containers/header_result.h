// What a front end makes of the header at the start of the archive.
#pragma once

enum class HeaderResult : int {
  Accepted = 0,    // the stream stands at the compressed data
  NotThisKind = 1, // not this front end's archive; nothing printed
  Refused = -1,    // of this kind but not handled; why has been printed
};
