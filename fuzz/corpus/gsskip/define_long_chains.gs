class A {
  define int D = E0 + E1 + E2 + E3 + E4
     + E5 + E6 + E7 + E8 + E9
     + E10 + E11 + E12 + E13 + E14
     + E15 + E16 + E17 + E18 + E19
     + (E2 - E2 - E3 - E4 - E5
     - E6 - E7 - E8 - E9 - E10
     - E11 - E12 - E13 - E1 - E2
     - E3 - E4 - E5) * E19;
  define int E0 = 0;
  define int E1 = 1;
  define int E2 = 2;
  define int E3 = 3;
  define int E4 = 4;
  define int E5 = 5;
  define int E6 = 6;
  define int E7 = 7;
  define int E8 = 8;
  define int E9 = 9;
  define int E10 = 10;
  define int E11 = 11;
  define int E12 = 12;
  define int E13 = 13;
  define int E14 = 14;
  define int E15 = 15;
  define int E16 = 16;
  define int E17 = 17;
  define int E18 = 18;
  define int E19 = 19;
  define string S = "a" + "b" + "b" + "b" + "b"
     + "b" + "b" + "b" + "b" + "b"
     + "b" + "b" + "b" + "b" + "b"
     + "b" + "b" + "b" + "b" + "b"
    ;
  define bool B = E1 > 0 or E2 < 3 or E3 < 3 or E4 < 3 or E5 < 3
     or E6 < 3 or E7 < 3 or E8 < 3 or E9 < 3 or E10 < 3
     or E11 < 3 or E12 < 3 or E13 < 3 or E1 < 3 or E2 < 3
     or E3 < 3 or E4 < 3 or E5 < 3;
  define int N = 2 * ((((((((((((((((((((1 + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1) + 1);
  public int m = D + N;
  int f() { return D + B.K; }
};
static class B { public define int K = 1 * 1 * 1 * 1 * 1
     * 1 * 1 * 1 * 1 * 1
     * 1 * 1 * 1 * 1 * 1
     * 1 * 1 * 1 * 1 * 1
     - ~2; };
