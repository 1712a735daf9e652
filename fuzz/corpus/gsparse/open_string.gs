class A { void f() { x = ((((((((1)))))))); y = '\n'; z = "open; } };
