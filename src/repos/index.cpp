// The index file (versions 2 to 4), decoded for what the changes count needs.
#include "base/files.h"
#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t be16(const unsigned char* p) { return std::uint16_t(p[0] << 8 | p[1]); }

base::Error bad(std::string_view what) { return base::Errorf("bad index file: {}", what); }

}  // namespace

base::Result<gitIndex> decodeIndex(std::string_view data, std::int64_t entryLimit) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n < 12) return bad("short header");
  if (data.substr(0, 4) != "DIRC") return bad("signature");
  std::uint32_t version = be32(p + 4);
  std::uint32_t count = be32(p + 8);
  if (version < 2 || version > 4) return bad("version");
  if (entryLimit > 0 && count > static_cast<std::uint64_t>(entryLimit))
    return bad("too many entries");
  // Every entry takes at least 62 bytes: no count the file cannot hold.
  if (count > (n - 12) / 62) return bad("truncated");
  gitIndex idx;
  idx.entries.reserve(count);
  std::size_t pos = 12;
  std::string prev;
  for (std::uint32_t i = 0; i < count; i++) {
    const std::size_t start = pos;
    if (n - pos < 62) return bad("truncated entry");
    const unsigned char* e = p + pos;
    indexEntry ent;
    ent.mtimeSec = be32(e + 8);
    ent.mode = be32(e + 24);
    ent.size = be32(e + 36);
    std::copy(e + 40, e + 60, ent.id.begin());
    std::uint16_t flags = be16(e + 60);
    ent.stage = (flags >> 12) & 3;
    pos += 62;
    if (flags & 0x4000) {
      if (version < 3) return bad("extended flags in version 2");
      if (n - pos < 2) return bad("truncated entry");
      std::uint16_t ext = be16(p + pos);
      ent.skipWorktree = ext & 0x4000;
      pos += 2;
    }
    if (version == 4) {
      // The path is the previous one with a number of bytes cut from its end, plus a suffix.
      std::uint64_t strip = 0;
      int shift = 0;
      for (;;) {
        if (pos >= n) return bad("truncated path");
        unsigned char c = p[pos++];
        if (shift == 0) {
          strip = c & 0x7F;
        } else {
          strip = ((strip + 1) << 7) | (c & 0x7F);
        }
        shift++;
        if (!(c & 0x80)) break;
        if (shift > 9) return bad("path prefix");
      }
      if (strip > prev.size()) return bad("path prefix");
      auto nul = data.find('\0', pos);
      if (nul == std::string_view::npos) return bad("truncated path");
      ent.path = prev.substr(0, prev.size() - strip);
      ent.path.append(data.substr(pos, nul - pos));
      pos = nul + 1;
    } else {
      auto nul = data.find('\0', pos);
      if (nul == std::string_view::npos) return bad("truncated path");
      ent.path = std::string(data.substr(pos, nul - pos));
      // Entries are padded with 1 to 8 NUL bytes to a multiple of 8.
      std::size_t len = nul - start;
      std::size_t padded = (len + 8) & ~static_cast<std::size_t>(7);
      if (start + padded > n) return bad("truncated entry");
      pos = start + padded;
    }
    if (ent.path.empty()) return bad("empty path");
    if (version == 4) prev = ent.path;  // only version 4 builds on the previous path
    idx.entries.push_back(std::move(ent));
  }
  // Extensions: optional ones (upper-case first letter) are passed over; of the required ones
  // only the sparse marker is understood. A split index keeps its entries elsewhere: refused.
  while (n - pos > 20) {
    if (n - pos < 8 + 20) return bad("truncated extension");
    std::string_view sig = data.substr(pos, 4);
    std::uint32_t len = be32(p + pos + 4);
    if (len > n - pos - 8 - 20) return bad("truncated extension");
    if (!(sig[0] >= 'A' && sig[0] <= 'Z') && sig != "sdir") return bad("unsupported extension");
    pos += 8 + len;
  }
  if (n - pos != 20) return bad("checksum");
  return idx;
}

std::optional<indexRead> readIndex(const std::string& path, std::int64_t entryLimit) {
  auto f = openRead(path);
  if (!f.ok()) {
    if (f.error().Is(base::ErrNotExist())) return indexRead{};
    return std::nullopt;
  }
  // No index Git writes comes near this; anything larger is not read.
  constexpr off_t kMaxIndexBytes = off_t(256) << 20;
  if (f->st.st_size < 12 || f->st.st_size > kMaxIndexBytes) return std::nullopt;
  // Mapped rather than read: a large index then costs no private memory. Git replaces the
  // index by a rename, so the mapped file is never cut short under us.
  auto map = base::MappedFile::Map(f->fd.get(), static_cast<std::size_t>(f->st.st_size));
  if (!map.ok()) return std::nullopt;
  std::string_view data = map->view();
  if (data.substr(0, 4) != "DIRC") return std::nullopt;
  std::uint32_t count = be32(reinterpret_cast<const unsigned char*>(data.data()) + 8);
  if (entryLimit > 0 && count > static_cast<std::uint64_t>(entryLimit)) return std::nullopt;
  auto idx = decodeIndex(data, entryLimit);
  if (!idx.ok()) return std::nullopt;
  indexRead out;
  out.idx = std::move(*idx);
  out.mtimeSec = static_cast<std::int64_t>(f->st.st_mtime);
  return out;
}

}  // namespace orvel::repos::detail
