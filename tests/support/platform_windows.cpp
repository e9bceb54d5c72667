// Test support's platform seam on Windows: _msize, and compound files written
// by ole32 itself.
#include <windows.h>
#include <malloc.h>
#include <objbase.h>

#include <map>

#include "tests/support/platform.h"

namespace test {
namespace {

// A UTF-8 text as UTF-16; empty when it is not valid UTF-8.
std::wstring Wide(const std::string& utf8) {
  // Asks for the length first. The size is passed explicitly, so no terminating null is counted;
  // an empty text gives 0 and takes the return below.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
  if (units <= 0) return {};
  std::wstring text(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                      units);
  return text;
}

// Releases a COM object at scope end.
template <typename T>
struct Released {
  T* object = nullptr;
  Released() = default;
  // A copy would release the same object twice.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (object) object->Release();
  }
};

// STGM_CREATE replaces an element of the same name, and ole32 demands exclusive sharing for
// storages and streams opened inside another storage.
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

}  // namespace

size_t AllocationSize(void* block) { return _msize(block); }

bool WriteCompoundFile(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::vector<unsigned char>>>& streams,
                       unsigned sector_size) {
  STGOPTIONS options{};
  options.usVersion = 1;
  options.ulSectorSize = sector_size;
  // Declared before the map and the streams, so it is destroyed after them: every return releases
  // streams first, then sub-storages, then the root.
  Released<IStorage> root;
  if (StgCreateStorageEx(path.c_str(), kCreate, STGFMT_DOCFILE, 0, &options, nullptr, IID_IStorage,
                         reinterpret_cast<void**>(&root.object)) != S_OK)
    return false;
  std::map<std::string, Released<IStorage>> storages;  // the sub-storages made so far, by name
  for (const auto& [name, bytes] : streams) {
    IStorage* parent = root.object;
    std::string leaf = name;
    if (const size_t slash = name.find('/'); slash != std::string::npos) {
      // A reference to the map's own entry, so the storage made here is found again. With "a/x"
      // and "a/y", "a" is created once; a second CreateStorage would replace it and lose "x".
      Released<IStorage>& storage = storages[name.substr(0, slash)];
      if (!storage.object &&
          root.object->CreateStorage(Wide(name.substr(0, slash)).c_str(), kCreate, 0, 0, &storage.object) != S_OK)
        return false;
      parent = storage.object;
      leaf = name.substr(slash + 1);
    }
    Released<IStream> stream;
    if (parent->CreateStream(Wide(leaf).c_str(), kCreate, 0, 0, &stream.object) != S_OK) return false;
    ULONG written = 0;
    // An empty stream needs no write, as creating it is enough. The count is compared as well, so
    // a short write fails even if S_OK came back.
    if (!bytes.empty() && (stream.object->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written) != S_OK ||
                           written != bytes.size()))
      return false;
  }
  // Each entry holds a storage by now, because a failed CreateStorage has already returned.
  for (auto& [name, storage] : storages)
    if (storage.object->Commit(STGC_DEFAULT) != S_OK) return false;
  return root.object->Commit(STGC_DEFAULT) == S_OK;
}

bool UnnamedFilesIn(const std::filesystem::path& /*folder*/) { return false; }

}  // namespace test
