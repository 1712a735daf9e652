class B { public define int N = 2; };
class A isclass B { define int Z = X + N; define int X = 3; define string S = "v" + Z;
bool b = (bool) 7; float f = (float) 1;
void g(int a) {} string h() { g(Z); return S + 1; } };
