c = 'a' + L'b' + '\'' ; 'open
while