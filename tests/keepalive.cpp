// Holds a COM-initialised Wine process open until it is ended by its id.
#include <windows.h>
#include <objbase.h>

int main() {
  CoInitialize(nullptr);
  for (;;) Sleep(60 * 1000);
}
