class A {
  define int D = E + E + E + E + E
     + E + E + E + E + E
     + E + E + E + E + E
     + E + E + E + E + E
     * / 2;
  define int E = 3;
};
