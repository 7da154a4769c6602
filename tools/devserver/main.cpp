// Development server: stands in for the services the program talks to but does not contain.
#include <cstdio>

int main() {
    std::puts("tallowick-devserver: no services yet");
    return 0;
}
