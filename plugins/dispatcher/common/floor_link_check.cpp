// The program each floor's link check builds: it does nothing; linking the
// whole floor into it is the check.
int main() { return 0; }
