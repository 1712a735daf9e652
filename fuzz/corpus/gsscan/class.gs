class A {
  public define int K = 0x1F;
  public int a, b = 12; // note
  float f = 5.f + .5;
  string s = L"x" + "a\"b";
  int g(int p) { return p >= 2 ? p << 1 : -p--; }
};
