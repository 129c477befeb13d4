// The target that precompiles the test framework's headers for every test program (see Tessivo.cmake).
int main() { return 0; }
