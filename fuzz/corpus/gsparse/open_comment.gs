class A { /* never closed
