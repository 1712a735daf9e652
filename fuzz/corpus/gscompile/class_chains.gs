class K0 { public int m0; int f0(int a) { return a + m0; } };
class K1 isclass K0 { public int m1; int f1(int a) { return a + m1 + f0(a); } };
class K2 isclass K1 { int f0(int a) { return a; } };
class K3 isclass K2 { float f1(int a) { return 1.0; } };
class K4 isclass K3, K0 { };
class K5 isclass K4 { int g() { return m1 + f0(1); } };
class W isclass K1, X, K0 { };
class X { public string x; };
