class A { public int x = 3; string s; define int N = 2;
int f(int a, float b) { int i; for (i = 0; i < a; i++) { if (i == N) break; } return i + 1; }
bool g(string s) { return s == null and s != "x"; } };
