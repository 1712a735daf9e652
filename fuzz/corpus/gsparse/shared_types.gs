include "Lib.gs"
class A { int f(int a, int b) { return a; } int g(int c) { return c; } };
