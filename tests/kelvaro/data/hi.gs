hi;
