// lumora-server: placeholder entry point.
#include <cstdio>

int main() {
  std::fputs("lumora-server: nothing to serve yet\n", stderr);
  return 1;
}
