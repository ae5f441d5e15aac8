// The object store handed to libgit2: loose objects through the agent's own bounded reader, packs
// added one by one after a look at each file, alternates followed the same way.
#include <dirent.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

// Commits, the objects the summaries read, are a few kilobytes; a loose object is a single
// zlib stream, so the inflated bound matters as much as the file's.
constexpr std::int64_t kLooseFileMax = std::int64_t{8} << 20;
constexpr std::size_t kInflatedMax = std::size_t{16} << 20;
constexpr std::int64_t kAlternatesMax = 65536;
constexpr int kAlternatesDepth = 5;
constexpr int kLoosePriority = 1;
constexpr int kPackedPriority = 2;

struct looseBackend {
  git_odb_backend parent;  // first: libgit2 hands this pointer back
  std::string* folder;     // the objects folder
  std::string* shown;      // how its files are named in errors
  hostileNote* hostile;
};
static_assert(std::is_standard_layout_v<looseBackend>);

looseBackend* self(git_odb_backend* b) { return reinterpret_cast<looseBackend*>(b); }

std::string looseName(const git_oid* oid) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, oid);
  return std::string(hex, 2) + "/" + std::string(hex + 2);
}

int fail(const std::string& message) {
  git_error_set_str(GIT_ERROR_ODB, message.c_str());
  return GIT_ERROR;
}

struct inflater {
  z_stream z{};
  bool ready = false;
  inflater() { ready = inflateInit(&z) == Z_OK; }
  ~inflater() {
    if (ready) inflateEnd(&z);
  }
};

int looseRead(void** data, size_t* len, git_object_t* type, git_odb_backend* b,
              const git_oid* oid) {
  looseBackend* lb = self(b);
  std::string rel = looseName(oid);
  std::string name = *lb->shown + rel;
  auto raw = readLimited(*lb->folder + "/" + rel, kLooseFileMax, name);
  if (!raw.ok()) {
    if (raw.error().Is(base::ErrNotExist())) return GIT_ENOTFOUND;
    lb->hostile->note(raw.error());
    return fail(raw.error().message());
  }
  inflater inf;
  if (!inf.ready) return fail("inflating: out of memory");
  inf.z.next_in = reinterpret_cast<Bytef*>(raw->data());
  inf.z.avail_in = static_cast<uInt>(raw->size());
  // The header "<type> <size>\0" first, then the content straight into libgit2's buffer.
  char hdr[64];
  inf.z.next_out = reinterpret_cast<Bytef*>(hdr);
  inf.z.avail_out = sizeof hdr;
  int rc = Z_OK;
  const char* nul = nullptr;
  while (!nul && inf.z.avail_out > 0 && rc == Z_OK) {
    rc = inflate(&inf.z, Z_NO_FLUSH);
    nul = static_cast<const char*>(std::memchr(hdr, 0, sizeof hdr - inf.z.avail_out));
    if (rc == Z_BUF_ERROR) break;
  }
  std::size_t got = sizeof hdr - inf.z.avail_out;
  if (!nul) return fail(name + ": corrupt loose object");
  std::string_view head(hdr, static_cast<std::size_t>(nul - hdr));
  auto sp = head.find(' ');
  if (sp == std::string_view::npos) return fail(name + ": corrupt loose object");
  git_object_t t = git_object_string2type(std::string(head.substr(0, sp)).c_str());
  std::uint64_t size = 0;
  for (char c : head.substr(sp + 1)) {
    if (c < '0' || c > '9' || size > kInflatedMax) return fail(name + ": corrupt loose object");
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (t == GIT_OBJECT_INVALID || head.size() == sp + 1) {
    return fail(name + ": corrupt loose object");
  }
  if (size > kInflatedMax) {
    base::Error e = base::Error::OfKind(
        fmt::format("{}: larger than {} bytes inflated", name, kInflatedMax), errHostile());
    lb->hostile->note(e);
    return fail(e.message());
  }
  auto* buf = static_cast<char*>(git_odb_backend_data_alloc(b, size + 1));
  if (!buf) return fail("out of memory");
  std::size_t have = got - static_cast<std::size_t>(nul + 1 - hdr);
  if (have > size) {
    git_odb_backend_data_free(b, buf);
    return fail(name + ": corrupt loose object");
  }
  std::memcpy(buf, nul + 1, have);
  if (rc != Z_STREAM_END) {
    inf.z.next_out = reinterpret_cast<Bytef*>(buf + have);
    inf.z.avail_out = static_cast<uInt>(size - have + 1);  // room for one byte too many
    do {
      rc = inflate(&inf.z, Z_FINISH);
    } while (rc == Z_OK);
    have = static_cast<std::size_t>(reinterpret_cast<char*>(inf.z.next_out) - buf);
  }
  if (rc != Z_STREAM_END || have != size) {
    git_odb_backend_data_free(b, buf);
    return fail(name + ": corrupt loose object");
  }
  buf[size] = 0;
  *data = buf;
  *len = size;
  *type = t;
  return 0;
}

int looseExists(git_odb_backend* b, const git_oid* oid) {
  looseBackend* lb = self(b);
  struct stat st;
  std::string path = *lb->folder + "/" + looseName(oid);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void looseFree(git_odb_backend* b) {
  looseBackend* lb = self(b);
  delete lb->folder;
  delete lb->shown;
  delete lb;
}

base::Error addLoose(git_odb* odb, const std::string& folder, const std::string& shown,
                     hostileNote* hostile) {
  auto* lb = new looseBackend{};
  git_odb_init_backend(&lb->parent, GIT_ODB_BACKEND_VERSION);
  lb->folder = new std::string(folder);
  lb->shown = new std::string(shown);
  lb->hostile = hostile;
  lb->parent.read = looseRead;
  lb->parent.exists = looseExists;
  lb->parent.free = looseFree;
  if (git_odb_add_backend(odb, &lb->parent, kLoosePriority) < 0) {
    looseFree(&lb->parent);
    return base::Error::New("opening object store: adding loose objects");
  }
  return {};
}

// Each pack whose index and pack file are both regular files (no link) is added; libgit2 opens
// them later by path.
base::Error addPacks(git_odb* odb, const std::string& folder, const std::string& shown) {
  std::string dir = folder + "/pack";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> idx;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with("pack-") && n.ends_with(".idx")) idx.emplace_back(n);
  }
  ::closedir(d);
  std::sort(idx.begin(), idx.end());
  for (const auto& n : idx) {
    std::string pack = n.substr(0, n.size() - 4) + ".pack";
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return notRegular(shown + "pack/" + n);
    if (::lstat((dir + "/" + pack).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return notRegular(shown + "pack/" + pack);
    git_odb_backend* b = nullptr;
    if (git_odb_backend_one_pack(&b, (dir + "/" + n).c_str()) < 0) continue;
    if (git_odb_add_backend(odb, b, kPackedPriority) < 0) {
      b->free(b);
      return base::Error::New("opening object store: adding a pack");
    }
  }
  return {};
}

base::Error addObjects(git_odb* odb, const std::string& folder, const std::string& shown, int depth,
                       hostileNote* hostile) {
  if (base::Error e = addLoose(odb, folder, shown, hostile); e) return e;
  if (base::Error e = addPacks(odb, folder, shown); e) return e;
  auto alt = readLimited(folder + "/info/alternates", kAlternatesMax, shown + "info/alternates");
  if (!alt.ok()) return alt.error().Is(errHostile()) ? alt.error() : base::Error{};
  if (depth >= kAlternatesDepth) return {};
  for (auto line : base::Split(*alt, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    std::string other = base::CleanPath(line[0] == '/' ? std::string(line)
                                                       : base::JoinPath(folder, std::string(line)));
    struct stat st;
    if (::stat(other.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (base::Error e = addObjects(odb, other, other + "/", depth + 1, hostile); e) return e;
  }
  return {};
}

}  // namespace

base::Result<git_odb*> openStore(const std::string& gitDir, hostileNote* hostile) {
  initGit();
  git_odb* odb = nullptr;
  if (git_odb_new(&odb) < 0) return base::Error::New("opening object store");
  std::unique_ptr<git_odb, GitOdbCloser> guard(odb);
  if (base::Error e = addObjects(odb, gitDir + "/objects", "objects/", 0, hostile); e) {
    hostile->note(e);
    return e;
  }
  return guard.release();
}

}  // namespace orvel::repos::detail
