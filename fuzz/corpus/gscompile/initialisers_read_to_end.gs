class B { define int N = 3; public string s = "x,y;" + N + ','; };
class A isclass B {
  define int K = (N + 1) * 2;
  public int a = (1 + K) * 3 - (2 << 2), b = K, c;
  public string t = "u" /* ; */ + 5 + "v", w = t;
  public int[] v;
  public int d = 7 + K;
  public bool e = !true;
  public float f = -1.5;
  public int g = B.N + (1 + (2 + (3 + 4)));
  int h() { return a + d + K; }
};
