class A {
  int f(int x) {
    string s = "}{\"";
    /* } { */ // }
    int c = '{';
    x = x / 2; x = (x) / (2);
    if (x) { s = L"{"; }
    return ((((x))));
  }
  public int a[] = b[(1)], c = (d, e);
  public int g = ((1 + (2)) * 3);
};
