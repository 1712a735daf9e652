static class S { public define int K = 2; define int H = 1; };
static class T { public define float F = 1.5; };
class A {
  define int D0 = q + D1;
  define int D1 = S.K + D2 * (int)T.F;
  define int D2 = -(D3) + D4;
  define int D3 = (1 + 2) + D4 + S.H;
  define int D4 = D5 + r;
  define int D5 = 7;
  define string W0 = W1 + "a";
  define string W1 = W2;
  define string W2 = "w";
  define int C0 = C1 + 1;
  define int C1 = C0 + 1;
  int f() { return D0 + D2; }
  string g() { return W0; }
};
