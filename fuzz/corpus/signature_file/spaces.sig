 	 SIG   
