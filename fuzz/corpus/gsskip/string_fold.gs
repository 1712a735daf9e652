class A { bool f() { return "a" < "b" and !"c" or "10" == 10; } native void n(string s, object o); };
