INSERT INTO w (id, name, score) VALUES (1, 'café', 1.5), (2, '€', 2.25), (3, 'a�', 0.5)
