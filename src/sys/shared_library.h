// A system library opened while the program runs (dlopen) instead of at its
// start: the HEIF and JPEG 2000 decoders load theirs on the first file that
// needs them, so that a run over JPEG and PNG files maps neither (libheif,
// with the coders it pulls in, would nearly double the memory every run
// starts with).
#pragma once

#include <string>

namespace pixtrim {

class SharedLibrary {
 public:
  // Opens the library of this soname (RTLD_NOW | RTLD_LOCAL). It is never
  // closed: its functions may be in use on other threads until the process
  // ends. Failure is kept in error(), not thrown: the layer above decides
  // what it means.
  //
  // Test hook only: PIXTRIM_TEST_LIBRARIES, a list of SONAME=OTHER separated
  // by commas, opens OTHER in place of SONAME (a missing library, or one
  // without the functions asked for), so that a system without the library
  // can be tried anywhere.
  explicit SharedLibrary(const std::string& soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets `function` to the library's function of that name, checked by the
  // compiler against the declaration it was declared from (see
  // PIXTRIM_LIBRARY_FUNCTION); null, with the first failure kept in error(),
  // when the library did not open or has no such function.
  template <typename Function>
  void Find(const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(Lookup(name));
  }

  // Empty while the library and every function looked up so far were found;
  // otherwise one line: "cannot load SONAME: the system's reason".
  const std::string& error() const { return error_; }

 private:
  void* Lookup(const char* name);
  void Fail(const char* reason);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

// The functions of one library, from a table type `Table` made by
// PIXTRIM_LIBRARY_TABLE. The library is opened on the first call in the
// process, by whichever thread comes first (the others wait for it), and the
// outcome kept: every later call gives the same table, or throws
// `Error(prefix + ": " + the reason)` with the same reason.
template <typename Table, typename Error>
const Table& LibraryFunctions(const char* prefix) {
  struct Loaded {
    Table table;
    std::string error;
  };
  static const Loaded loaded = [] {
    Loaded result;
    SharedLibrary library(Table::kSoname);
    result.table.FindIn(library);
    result.error = library.error();
    return result;
  }();
  if (!loaded.error.empty()) throw Error(std::string(prefix) + ": " + loaded.error);
  return loaded.table;
}

}  // namespace pixtrim

// A table of one library's functions, `Name`, from its soname and a list
// macro LIST(X) that gives X(function) for each function: a member typed
// from the library's own declaration of it (so that the compiler checks
// every call against the library's header), and its lookup.
#define PIXTRIM_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
#define PIXTRIM_FIND_LIBRARY_FUNCTION(name) library.Find(#name, name);
#define PIXTRIM_LIBRARY_TABLE(Name, soname, LIST)                                          \
  struct Name {                                                                            \
    static constexpr const char* kSoname = soname;                                         \
    LIST(PIXTRIM_LIBRARY_FUNCTION)                                                         \
    void FindIn(::pixtrim::SharedLibrary& library) { LIST(PIXTRIM_FIND_LIBRARY_FUNCTION) } \
  };
