class A {
  string f(int a, B b) {
    string s; s = "}{ // /*"; s = L"w}";
    int c; c = '}'; /* } { */ // }
    if (a / 2) { { s = s + "{"; } }
    return s;
  }
  void p(int x);
};
