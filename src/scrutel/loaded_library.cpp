/*
 * Finds the file a shared library is loaded from and the version it reports at run time.
 * ProbeLoadedLibrary opens the library by soname, compares its load address with those of the
 * loaded objects to learn the path, and calls the component's version function through the handle.
 * If the library cannot be opened, a readable file of that name beside the C library is reported
 * instead, without a version. Nothing is cached between calls.
 */
#include "scrutel/loaded_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <expat.h>
#include <fmt/format.h>
#include <link.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/unique_handle.h"

namespace scrutel {

namespace {

using Symbols = std::function<void*(const char*)>;

// The symbol as a pointer to T, or null.
template <typename T>
T* symbol(const Symbols& lookup, const char* name) {
  // T may be a function or a variable type. Nothing checks it against the library, so it must
  // match what the library really exports under that name.
  return reinterpret_cast<T*>(lookup(name));
}

std::string threeNumbers(const Symbols& lookup, const char* major, const char* minor,
                         const char* micro) {
  const auto* a = symbol<const unsigned>(lookup, major);
  const auto* b = symbol<const unsigned>(lookup, minor);
  const auto* c = symbol<const unsigned>(lookup, micro);
  // These components export variables, not a function. If one of the three is missing the version
  // is empty, not partial.
  if (a == nullptr || b == nullptr || c == nullptr) return {};
  return fmt::format("{}.{}.{}", *a, *b, *c);
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string here.
std::string text(const char* value) { return value == nullptr ? std::string() : value; }

// The runtime version call of each component that has one.
std::string askVersion(std::string_view component, const Symbols& lookup) {
  if (component == "openssl") {
    // 0xMNN00PP0: major, minor and patch since OpenSSL 3.
    auto* call = symbol<unsigned long()>(lookup, "OpenSSL_version_num");
    if (call == nullptr) return {};
    const unsigned long n = call();
    // The shifts drop the lower digits and the masks the higher ones: 0x300000B0 gives 3, 0 and
    // 0x0B, thus "3.0.11".
    return fmt::format("{}.{}.{}", (n >> 28) & 0xF, (n >> 20) & 0xFF, (n >> 4) & 0xFF);
  }
  if (component == "curl") {
    // decltype takes just the signature from curl's header. The call goes to the function found
    // through the handle, so the answer comes from the probed library.
    auto* call = symbol<decltype(curl_version_info)>(lookup, "curl_version_info");
    if (call == nullptr) return {};
    const curl_version_info_data* info = call(CURLVERSION_NOW);
    return info == nullptr ? std::string() : text(info->version);
  }
  if (component == "gmime") {
    return threeNumbers(lookup, "gmime_major_version", "gmime_minor_version",
                        "gmime_micro_version");
  }
  if (component == "glib") {
    return threeNumbers(lookup, "glib_major_version", "glib_minor_version", "glib_micro_version");
  }
  if (component == "qpdf") {
    auto* call = symbol<const char*()>(lookup, "qpdf_get_qpdf_version");
    return call == nullptr ? std::string() : text(call());
  }
  if (component == "expat") {
    auto* call = symbol<decltype(XML_ExpatVersionInfo)>(lookup, "XML_ExpatVersionInfo");
    if (call == nullptr) return {};
    const XML_Expat_Version v = call();
    return fmt::format("{}.{}.{}", v.major, v.minor, v.micro);
  }
  if (component == "zlib") {
    auto* call = symbol<const char*()>(lookup, "zlibVersion");
    return call == nullptr ? std::string() : text(call());
  }
  return {};  // yaml-cpp, fmt, libjpeg-turbo have no version call
}

// The path of the first loaded object that `matches`.
template <typename Match>
std::string loadedPath(Match matches) {
  // dl_iterate_phdr takes a plain function pointer, so its callback cannot capture anything; this
  // struct carries the predicate in and the path out through the data pointer.
  struct Search {
    Match matches;
    std::string path;
  } search{std::move(matches), {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // Returning 0 moves on to the next object, and any other value ends the iteration. Objects
        // with a null name are passed over, so `matches` may use the name freely.
        if (info->dlpi_name == nullptr || !s->matches(*info)) return 0;
        s->path = info->dlpi_name;
        return 1;
      },
      &search);
  return search.path;
}

// The file `soname` in the directory the process's C library came from,
// where the distribution keeps every library of this build.
std::string besideTheCLibrary(const std::string& soname) {
  const std::string libc = loadedPath([](const dl_phdr_info& info) {
    const std::string_view name = info.dlpi_name;
    // The suffix is 10 characters long, and its slash demands the whole file name, so
    // "/opt/mylibc.so.6" does not match.
    return name.size() >= 10 && name.substr(name.size() - 10) == "/libc.so.6";
  });
  if (libc.empty()) return {};
  // The +1 keeps the slash: "/lib/x86_64-linux-gnu/libc.so.6" and "libz.so.1" give
  // "/lib/x86_64-linux-gnu/libz.so.1".
  const std::string path = libc.substr(0, libc.rfind('/') + 1) + soname;
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace

std::optional<LoadedLibrary> ProbeLoadedLibrary(const std::string& component,
                                                const std::string& soname, LibraryOpening opening) {
  if (soname.empty()) return std::nullopt;
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so that mode loads
  // no code. With kOpen the library is loaded when needed, which runs its initialisers.
  const int flags = RTLD_LAZY | RTLD_LOCAL | (opening == LibraryOpening::kOpen ? 0 : RTLD_NOLOAD);
  // The handle must stay open until the path and version have been copied into strings: closing
  // the last reference may unload the library.
  const base::UniqueHandle<void, dlclose> handle(::dlopen(soname.c_str(), flags));
  if (!handle) {
    std::string path = besideTheCLibrary(soname);
    if (path.empty()) return std::nullopt;
    return LoadedLibrary{.path = std::move(path), .version = {}};
  }
  LoadedLibrary loaded;
  link_map* map = nullptr;
  // The link map holds the load address that dl_iterate_phdr reports as dlpi_addr, which ties the
  // handle to one loaded object. If dlinfo fails the path stays empty, but the version is still
  // asked for.
  if (::dlinfo(handle.get(), RTLD_DI_LINKMAP, static_cast<void*>(&map)) == 0 && map != nullptr) {
    loaded.path = loadedPath(
        [base = map->l_addr](const dl_phdr_info& info) { return info.dlpi_addr == base; });
  }
  // Symbols of the library and of the libraries it needs (libssl finds libcrypto's).
  loaded.version =
      askVersion(component, [h = handle.get()](const char* name) { return ::dlsym(h, name); });
  return loaded;
}

}  // namespace scrutel
