// Checks the REST catalog stand-in with iceberg-js, an independent REST catalog client: it signs
// in with OAuth2 client credentials, creates a namespace and a table, lists them, commits a
// property update, loads the table and drops it, and prints what it saw as one JSON object.
//   node iceberg_js_check.mjs <test-tools folder> <catalog url> <warehouse> <client id> <client secret>
import path from 'node:path'
import { pathToFileURL } from 'node:url'

const [toolsDir, baseUrl, warehouse, clientId, clientSecret] = process.argv.slice(2)
const { IcebergRestCatalog } = await import(
  pathToFileURL(path.join(toolsDir, 'node_modules', 'iceberg-js', 'dist', 'index.mjs')).href)

const seen = {}
try {
  // The token, fetched as the catalog's own endpoint hands it out.
  const answer = await fetch(`${baseUrl}/v1/oauth/tokens`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'client_credentials', client_id: clientId, client_secret: clientSecret }),
  })
  const { access_token: token } = await answer.json()
  const catalog = new IcebergRestCatalog({ baseUrl, warehouse, auth: { type: 'bearer', token } })
  await catalog.createNamespace({ namespace: ['checks'] }, { properties: { owner: 'tests' } })
  seen.namespaces = (await catalog.listNamespaces()).namespaces
  const created = await catalog.createTable({ namespace: ['checks'] }, {
    name: 'events',
    schema: { type: 'struct', 'schema-id': 0, fields: [{ id: 1, name: 'id', type: 'long', required: true }] },
    'partition-spec': { 'spec-id': 0, fields: [] },
    'write-order': { 'order-id': 0, fields: [] },
    properties: { 'format-version': '2' },
  })
  seen.createdFormat = created['format-version']
  seen.tables = (await catalog.listTables({ namespace: ['checks'] })).identifiers
  await catalog.updateTable({ namespace: ['checks'], name: 'events' }, {
    requirements: [{ type: 'assert-table-uuid', uuid: created['table-uuid'] }],
    updates: [{ action: 'set-properties', updates: { checked: 'yes' } }],
  })
  const loaded = await catalog.loadTable({ namespace: ['checks'], name: 'events' })
  seen.property = loaded.properties.checked
  seen.columns = loaded.schemas[0].fields.map((f) => f.name)
  try {
    await catalog.updateTable({ namespace: ['checks'], name: 'events' }, {
      requirements: [{ type: 'assert-table-uuid', uuid: '00000000-0000-4000-8000-000000000000' }],
      updates: [{ action: 'set-properties', updates: { checked: 'no' } }],
    })
    seen.conflict = 'none'
  } catch (e) {
    seen.conflict = e.status
  }
  await catalog.dropTable({ namespace: ['checks'], name: 'events' })
  seen.afterDrop = (await catalog.listTables({ namespace: ['checks'] })).identifiers
} catch (e) {
  seen.failure = `${e.name}: ${e.message} (${e.status ?? ''})`
}
process.stdout.write(JSON.stringify(seen) + '\n')
