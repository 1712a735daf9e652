class A {
  int f(int x) {
    object o;
    wait() {
    on "a", "b": {
      x = x + 1;
      if (x) continue;
    }
    on "c", "d", o: {
      wait() { on "e", "f": { break; } on "g", "h": x = 3; }
    }
    on "i", "j": while (x) { switch (x) { case 1: x = 0; default: break; } }
    }
    if (x) { on "k", "l": { x = 4; } }
    return x;
  }
};
