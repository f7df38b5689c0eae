/*
 * Packs a V8 blob behind a header and, on the way back, checks that header field by field before
 * handing out a view of the blob. wrap fills the fields from the running process and leaves the
 * layout to wrap_with. unwrap walks the same layout with one cursor, so the two must change
 * together. Both directions compare against a build id that is worked out on first use and then
 * shared.
 */
#include "runtime/host/snapshot_frame.hpp"

#include <elf.h>
#include <link.h>
#include <v8.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/digest.hpp"

namespace runtime::host::snapshot_frame {

namespace {

// "BRSNAP" then the frame's format version and a newline; then, little-endian: u16 length and
// bytes of the build id, u16 length and bytes of the V8 version, the 32-byte SHA-256 of the blob,
// then the blob itself.
constexpr std::string_view k_magic("BRSNAP1\n", 8);
constexpr std::size_t k_digest_size = 32;

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(k_digits[p[i] >> 4]);
    out.push_back(k_digits[p[i] & 0xf]);
  }
  return out;
}

// The NT_GNU_BUILD_ID note of the main program (the first object dl_iterate_phdr reports).
int find_build_id(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    const std::uint8_t* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      // Copied out rather than read through a cast pointer, so the header needs no particular
      // alignment.
      std::memcpy(&note, p, sizeof note);
      const std::uint8_t* name = p + sizeof note;
      // Name and descriptor are each padded to 4 bytes: a size of 5 takes 8, a size of 20 stays
      // 20.
      const std::uint8_t* desc = name + ((note.n_namesz + 3) & ~3u);
      const std::uint8_t* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      // The name size of 4 counts the terminating NUL, which memcmp compares as well.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        *out = to_hex(desc, note.n_descsz);
        // A nonzero result ends dl_iterate_phdr, so no later object can overwrite the id.
        return 1;
      }
      p = next;
    }
  }
  return 1;  // only the main program counts
}

std::string compute_build_id() {
  std::string id;
  dl_iterate_phdr(find_build_id, &id);
  if (!id.empty()) return id;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  common::digest::Hasher hasher(common::digest::Algorithm::Sha256);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and fails the stream; gcount still gives the bytes it
  // delivered, so the tail is hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  const auto digest = hasher.finish();
  // The prefix keeps a file hash from ever equalling an id taken from a note, which is bare hex.
  return "sha256:" + to_hex(digest.data(), digest.size());
}

// Low byte first: 0x0123 is written as 0x23, 0x01. Bits above the sixteenth are dropped, so
// callers must pass at most 0xffff.
void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  // The length is capped before it is written, so the prefix and the bytes after it agree even for
  // longer text.
  const std::size_t n = std::min<std::size_t>(s.size(), 0xffff);
  put_u16(out, n);
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads a u16-prefixed text at `pos`; false when the bytes end first.
bool take_text(std::span<const std::uint8_t> b, std::size_t& pos, std::string_view& out) {
  // pos never passes b.size(), so the subtraction cannot wrap; both checks compare against what
  // remains for that reason.
  if (b.size() - pos < 2) return false;
  const std::size_t n = std::size_t{b[pos]} | std::size_t{b[pos + 1]} << 8;
  pos += 2;
  if (b.size() - pos < n) return false;
  // A view into b, not a copy: it is valid only as long as those bytes are.
  out = std::string_view(reinterpret_cast<const char*>(b.data() + pos), n);
  pos += n;
  return true;
}

}  // namespace

const std::string& build_id() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static const std::string id = compute_build_id();
  return id;
}

std::vector<std::uint8_t> wrap_with(const Fields& fields, std::span<const std::uint8_t> blob) {
  std::vector<std::uint8_t> out(k_magic.begin(), k_magic.end());
  put_text(out, fields.build_id);
  put_text(out, fields.v8_version);
  // Written without a length prefix, so unwrap finds the blob only when the digest is exactly 32
  // bytes.
  out.insert(out.end(), fields.digest.begin(), fields.digest.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> blob) {
  return wrap_with(
      Fields{build_id(), v8::V8::GetVersion(), common::digest::hash(common::digest::Algorithm::Sha256, blob)},
      blob);
}

common::Result<std::span<const std::uint8_t>, std::string> unwrap(
    std::span<const std::uint8_t> framed) {
  if (framed.size() < k_magic.size() ||
      std::memcmp(framed.data(), k_magic.data(), k_magic.size()) != 0)
    return common::Err(std::string("not a snapshot file"));
  std::size_t pos = k_magic.size();
  std::string_view id, version;
  if (!take_text(framed, pos, id) || !take_text(framed, pos, version) ||
      framed.size() - pos < k_digest_size)
    return common::Err(std::string("damaged"));
  // Identity is compared before the digest, so an intact frame from elsewhere gets its own reason
  // and costs no hashing.
  if (id != build_id()) return common::Err(std::string("made by another build"));
  if (version != v8::V8::GetVersion()) return common::Err(std::string("made by another V8 version"));
  const auto digest = framed.subspan(pos, k_digest_size);
  const auto blob = framed.subspan(pos + k_digest_size);
  const auto actual = common::digest::hash(common::digest::Algorithm::Sha256, blob);
  if (!std::equal(actual.begin(), actual.end(), digest.begin(), digest.end()))
    return common::Err(std::string("damaged"));
  // The result points into framed, so the caller must keep that buffer alive while using the blob.
  return blob;
}

}  // namespace runtime::host::snapshot_frame
