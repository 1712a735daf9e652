include "Lib.gs"
include L"sub\\x.gs"

static game class Train isclass Vehicle, Thing
{
  public define int MAX = 0x7FFFFFFF;
  float speed = 1.5f, limit = .25;
  native void Stop(void);
  thread void Run(int n, string[] names)
  {
    int i;
    for (i = 0, n = 2; i < n; i++) { names[i] = "a\tb" + i; }
    while (i) { if (i > 3) break; else if (!i) continue; --i; }
    switch (n) { case 1: i = 2; break; default: ; }
    wait() { on "Train", "Stop", msg: { Stop(); } on "A", "B": return; }
    lbl: goto lbl;
  }
  Train Next() { return cast<Train> me.Find("x").copy(null); }
  bool Test(object o) { return o.isclass(Train) and names.size() >= 1 or (int) speed == 3 << 1; }
  string Slice(string s) { return s[1,] + s[,2] + s[0,1] + (string)new int[5]; }
};
