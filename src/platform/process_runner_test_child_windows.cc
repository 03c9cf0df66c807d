// A child program for the Windows process runner test: it shows what reached it.
//   child args A B ...   prints each argument as [A][B]... as Windows split them
//   child streams        writes to standard output, error, output again
//   child exit N         prints "partial" and ends with status N
//   child env NAME       prints the variable's value
//   child stdin          prints how many bytes standard input held
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]", narrow(argv[i]).c_str());
  } else if (mode == L"streams") {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    std::fputs("out again\n", stdout);
  } else if (mode == L"exit" && argc > 2) {
    std::fputs("partial\n", stdout);
    std::fflush(stdout);
    return _wtoi(argv[2]);
  } else if (mode == L"env" && argc > 2) {
    const wchar_t* value = _wgetenv(argv[2]);
    std::fputs(value ? narrow(value).c_str() : "<unset>", stdout);
  } else if (mode == L"stdin") {
    size_t total = 0;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, stdin)) total += n;
    std::printf("%zu", total);
  } else {
    return 101;
  }
  return 0;
}
