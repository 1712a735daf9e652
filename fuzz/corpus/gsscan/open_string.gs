x = "open string
if (a <= b) { "two" }