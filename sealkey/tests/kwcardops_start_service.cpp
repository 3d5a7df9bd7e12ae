// Stands in for the starter of the smart-card service: notes each start in
// the file KWCO_STARTER_MARK names, and never ends when KWCO_STARTER_HANG is
// set.
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
  if (const char* mark = std::getenv("KWCO_STARTER_MARK")) {
    if (FILE* f = std::fopen(mark, "a")) {
      std::fputs("started\n", f);
      std::fclose(f);
    }
  }
  if (std::getenv("KWCO_STARTER_HANG") != nullptr) std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}
