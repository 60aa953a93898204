SIG x
