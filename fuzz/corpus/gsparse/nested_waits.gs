game class A {
  int y;
  thread void t(int x) {
    object o;
wait() {
on "M0", "n": x = 0; continue;
on "N0", "n": {
wait() {
on "M1", "n", o: x = 1; continue;
on "N1", "n": {
wait() {
on "M2", "n": x = 2; continue;
on "N2", "n": {
wait() {
on "M3", "n": x = 3; continue;
on "N3", "n": {
wait() {
on "M4", "n", o: x = 4; continue;
on "N4", "n": {
wait() {
on "M5", "n": x = 5; continue;
on "N5", "n": {
wait() {
on "M6", "n": x = 6; continue;
on "N6", "n": {
wait() {
on "M7", "n", o: x = 7; continue;
on "N7", "n": {
wait() {
on "M8", "n": x = 8; continue;
on "N8", "n": {
wait() {
on "M9", "n": x = 9; continue;
on "N9", "n": {
wait() {
on "M10", "n", o: x = 10; continue;
on "N10", "n": {
wait() {
on "M11", "n": x = 11; continue;
on "N11", "n": {
x = x + 1;
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
break;
}
}
wait() /* { on */ {
on "W0", "w":
wait() /* { on */ {
on "W1", "w":
wait() /* { on */ {
on "W2", "w":
wait() /* { on */ {
on "W3", "w":
wait() /* { on */ {
on "W4", "w":
wait() /* { on */ {
on "W5", "w":
wait() /* { on */ {
on "W6", "w":
wait() /* { on */ {
on "W7", "w":
wait() /* { on */ {
on "W8", "w":
wait() /* { on */ {
on "W9", "w":
wait() /* { on */ {
on "W10", "w":
wait() /* { on */ {
on "W11", "w":
wait() /* { on */ {
on "W12", "w":
wait() /* { on */ {
on "W13", "w":
wait() /* { on */ {
on "W14", "w":
wait() /* { on */ {
on "W15", "w":
wait() /* { on */ {
on "W16", "w":
wait() /* { on */ {
on "W17", "w":
wait() /* { on */ {
on "W18", "w":
wait() /* { on */ {
on "W19", "w":
x = x + 2;
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
on "Z", "z": break;
}
switch (x) { case 1: wait() { on "S0", "s": {
switch (x) { case 2: wait() { on "S1", "s": {
switch (x) { case 3: wait() { on "S2", "s": {
switch (x) { case 4: wait() { on "S3", "s": {
switch (x) { case 5: wait() { on "S4", "s": {
switch (x) { case 6: wait() { on "S5", "s": {
x = 3;
} } default: break; }
} } default: break; }
} } default: break; }
} } default: break; }
} } default: break; }
} } default: break; }
  }
};
