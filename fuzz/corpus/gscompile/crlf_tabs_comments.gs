class A
{
	int f(int x)
	{
		int y;
		/* a block
		   comment */
		y = 0; // a line comment
		y	=	y + x * 0 - 1;
		y	=	y + x * 1 - 1;
		y	=	y + x * 2 - 1;
		y	=	y + x * 3 - 1;
		y	=	y + x * 4 - 1;
		return y;
	}
};
