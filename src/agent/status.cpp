#include "agent/agent.h"
#include "base/strings.h"

namespace orvel::agent {

// A lost connection does not undo a link, but being offline while still pairing does not count as
// linked.
bool Status::Linked() const { return Phase == PhaseLinked || (Phase == PhaseOffline && !Pairing); }

std::string Status::Text() const {
  switch (Phase) {
    case PhaseLinking:
      return "Linking this PC\u2026";
    case PhaseWaiting:
      return "Waiting for the code " + FormatUserCode(UserCode);
    case PhaseLinked:
      return Name.empty() ? "Linked" : "Linked as " + Name;
    case PhaseOffline:
      return "No connection, retrying";
    default:
      return "Not linked";
  }
}

std::string FormatUserCode(std::string_view code) {
  std::string c = base::ToUpperASCII(base::TrimSpace(code));
  // " abcd1234 " becomes "ABCD-1234"; a code of another length is only trimmed and put in
  // capitals.
  if (c.size() != 8) return c;
  std::string out;
  out.reserve(9);
  out.append(c, 0, 4).append(1, '-').append(c, 4, 4);
  return out;
}

bool ValidUserCode(std::string_view code) {
  code = base::TrimSpace(code);
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvel::agent
