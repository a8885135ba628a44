-- The example site's SQLite database: scripts/run.sh loads this script into example/data/vyx_example.db.
DROP TABLE IF EXISTS staff;
DROP TABLE IF EXISTS orders;
CREATE TABLE staff (id INTEGER PRIMARY KEY, dept VARCHAR(20), name VARCHAR(40), mail VARCHAR(60));
CREATE TABLE orders (id INTEGER PRIMARY KEY, staff_id INTEGER, item VARCHAR(40), amount REAL);
INSERT INTO staff VALUES (1, 'Sales', 'Ann Archer', 'ann@example.com');
INSERT INTO staff VALUES (2, 'Sales', 'Bob Baker', 'bob@example.com');
INSERT INTO staff VALUES (3, 'Support', 'Cy Cole', 'cy@example.com');
INSERT INTO staff VALUES (4, 'Support', 'Di Dunn', 'di@example.com');
INSERT INTO orders VALUES (1, 1, 'Desk', 240.5);
INSERT INTO orders VALUES (2, 1, 'Chair', 85);
INSERT INTO orders VALUES (3, 2, 'Lamp', 19.9);
INSERT INTO orders VALUES (4, 3, 'Phone', 120);
