import vornak
