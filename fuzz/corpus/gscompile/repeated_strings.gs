class B { public int n; };
game class A {
  string s;
  int y;
  void f(int x) {
    s = "text 0";
    s = "text 1";
    s = "text 2";
    s = "text 0";
    s = "text 1";
    s = "text 2";
    s = "text 0";
    s = "text 1";
    s = "text 2";
    s = "text 0";
    s = "text 1";
    s = "text 2";
    s = "ab\0cd"; s = "ab";
    B o; o = new B(); o = cast<B> o;
    s = s + "j" + x + "k" + "j" + "k" + "j" + "k" + "j" + "k" + "j" + "k" + "j" + "k" + "j" + "k" + "j" + "k" + "j";
  }
  thread void T(void) {
    wait() {
      on "M", "m": y = y + 1; continue;
      on "N", "m": s = "m"; continue;
    }
  }
};
