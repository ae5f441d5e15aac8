// The terminal's texts of each edition, side by side. The edition's own table is EditionTexts()
// (app/edition_mac.cpp, app/edition_linux.cpp); code that prints takes a table, so either can be
// tested in either build.
#pragma once

namespace orvel::app {

// Texts with {} are fmt formats (fmt::runtime); a text "as a line" gets its newline when printed.
struct Texts {
  const char* Usage;             // printed as it stands
  const char* LinkQuery;         // the link page's tail
  const char* DefaultName;       // the machine's name when the system gives none
  const char* AlreadyLinked;     // line; {}: the quoted name
  const char* Linking;           // line
  const char* Linked;            // {}: the quoted name
  const char* LinkStopped;       // line
  const char* NotLinkedHint;     // {}: the quoted program path
  const char* Removed;           // line
  const char* StillListed;       // line
  const char* RemoteOn;          // the lines of --remote-on, each ending in a newline
  const char* RemoteOff;         // line
  const char* RemoteApps;        // {}: the file; says how it is opened
  const char* RemoteAppsOpener;  // the program that opens the file; nullptr: none
};

extern const Texts kMacTexts;
extern const Texts kLinuxTexts;

// The texts of the edition this program is.
const Texts& EditionTexts();

}  // namespace orvel::app
