#pragma once
// For the updater's tests: a temporary folder, whole-file reads and writes, and release
// archives written entry by entry, hostile ones included. Tar archives come from libarchive's
// writer; zip archives are laid out here byte by byte, so an entry can claim any type in its
// central directory and any size in its headers.
// Thread-safe: pure functions; a TempDir is owned by one test.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kindrel::updater::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// WriteFile into a folder that may not exist yet.
inline void PutFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path.string(), text);
}

// Every file and link below root, by relative path, with its content or link target; folders
// by their path alone. skip (relative) and all below it are left out.
inline std::map<std::string, std::string> Snapshot(const std::string& root,
                                                   const std::string& skip = "") {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = ReadFile(it->path().string());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

enum class Format { Zip, TarGz, TarXz };
enum class Type { File, Dir, Symlink, Hardlink, CharDevice };

struct Entry {
  std::string name;
  std::string data;  // a link's target for Symlink and Hardlink
  Type type = Type::File;
  int64_t claimedSize = -1;  // the size the headers give, when not -1
};

inline const char* FormatName(Format f) {
  return f == Format::Zip ? "zip" : f == Format::TarGz ? "tar.gz" : "tar.xz";
}

inline std::string FileName(Format f) { return std::string("kindrel.") + FormatName(f); }

namespace detail {

inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline uint32_t zipMode(const Entry& e) {
  switch (e.type) {
    case Type::Dir:
      return S_IFDIR | 0755;
    case Type::Symlink:
      return S_IFLNK | 0777;
    case Type::CharDevice:
      return S_IFCHR | 0644;
    default:
      return S_IFREG | 0755;
  }
}

inline std::string zip(const std::vector<Entry>& entries) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    bool deflated = !e.data.empty();
    std::string body = deflated ? rawDeflate(e.data) : e.data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    uint32_t size = static_cast<uint32_t>(e.claimedSize >= 0 ? e.claimedSize : e.data.size());
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& h) {
      put16(h, 20);                // version needed
      put16(h, 0);                 // flags
      put16(h, deflated ? 8 : 0);  // method
      put16(h, 0);                 // time
      put16(h, 0x21);              // date
      put32(h, crc);
      put32(h, static_cast<uint32_t>(body.size()));
      put32(h, size);
      put16(h, static_cast<uint32_t>(e.name.size()));
      put16(h, 0);  // extra length
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by a Unix system
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, zipMode(e) << 16);
    put32(central, offset);
    central += e.name;
  }
  uint32_t centralAt = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralAt);
  put16(out, 0);
  return out;
}

// Gives the header of the named entry another size, as octal digits with a fresh checksum.
inline void claimSize(std::string& tarBytes, const std::string& name, int64_t size) {
  for (size_t at = 0; at + 512 <= tarBytes.size();) {
    char* h = tarBytes.data() + at;
    if (h[0] == '\0') return;
    int64_t real = std::strtoll(std::string(h + 124, 12).c_str(), nullptr, 8);
    if (std::string(h, strnlen(h, 100)) == name) {
      char field[32];  // room for any size, of which the header keeps 11 digits and a NUL
      std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
      std::memcpy(h + 124, field, 11);
      h[135] = '\0';
      std::memset(h + 148, ' ', 8);
      unsigned sum = 0;
      for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
      std::snprintf(h + 148, 8, "%06o", sum);
      return;
    }
    at += 512 + static_cast<size_t>((real + 511) / 512 * 512);
  }
}

// The bytes, compressed as f asks.
inline void compress(const std::string& path, Format f, const std::string& bytes) {
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  if (f == Format::TarGz) archive_write_add_filter_gzip(a);
  if (f == Format::TarXz) {
    archive_write_add_filter_xz(a);
    // A small dictionary: the default one costs more to set up than these archives to write.
    archive_write_set_filter_option(a, "xz", "compression-level", "1");
  }
  archive_write_open_filename(a, path.c_str());
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

inline void tar(const std::string& path, Format f, const std::vector<Entry>& entries) {
  const std::string plain = path + ".plain";
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, plain.c_str());
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.type == Type::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  std::string bytes = ReadFile(plain);
  std::filesystem::remove(plain);
  for (const Entry& e : entries) {
    if (e.claimedSize >= 0) claimSize(bytes, e.name, e.claimedSize);
  }
  compress(path, f, bytes);
}

}  // namespace detail

// Writes the archive of entries to dir/kindrel.<format> and returns its path.
inline std::string WriteArchive(const std::string& dir, Format f,
                                const std::vector<Entry>& entries) {
  std::string path = dir + "/" + FileName(f);
  if (f == Format::Zip) {
    WriteFile(path, detail::zip(entries));
  } else {
    detail::tar(path, f, entries);
  }
  return path;
}

}  // namespace kindrel::updater::testing
