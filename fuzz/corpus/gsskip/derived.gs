class B {};
class A isclass B { float f() { return 1 + 2.5 * 3; } };
