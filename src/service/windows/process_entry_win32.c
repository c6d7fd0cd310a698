/* With -municode the mingw start-up code calls wmain. The process entry of this program is the portable
   main() of src/main.cpp, which reads no arguments; C, unlike C++, may call main. */
#include <wchar.h>

int main(void);
int wmain(int argument_count, wchar_t** arguments);

int wmain(int argument_count, wchar_t** arguments) {
  (void)argument_count;
  (void)arguments;
  return main();
}
