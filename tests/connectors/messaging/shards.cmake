# The RabbitMQ tests share one broker per process and the e-mail tests one dovecot and one SMTP
# peer: each group runs in one process of its own.
sorbel_test_groups(connectors_messaging rabbitmq "*Rabbit*" mail "Email*")
