"""User connection services: the store of saved connections, Snowflake sessions and
Salesforce access information."""
