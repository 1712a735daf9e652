class A {
}
class B {};
